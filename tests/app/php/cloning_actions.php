<?php
// Stands in for the panel's cloning actions: "--do ACTION".
require __DIR__ . '/stand_in.php';

$arguments = array_slice($argv, 1);
if (count($arguments) != 2 || $arguments[0] !== '--do') {
    fwrite(STDERR, "usage: cloning_actions.php --do ACTION\n");
    exit(2);
}
standInRun('cloning_actions.php', $arguments, $arguments[1]);
