<?php
// Stands in for the panel's update check: "-f CheckForUpdates,InstallUpdates".
require __DIR__ . '/stand_in.php';

standInRun('script.php', array_slice($argv, 1), 'update');
