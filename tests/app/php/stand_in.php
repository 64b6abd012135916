<?php
// What the panel's stand-in scripts share: their settings in stand-in.ini beside them, and one
// record of every run, a line each: the script, its arguments, and the progress that the
// maintenance-status file showed when the run began ("-" without the file).
//
// stand-in.ini:
//   record = FILE           the record (appended to)
//   status = FILE           the maintenance-status file to look at
//   delay_ms = N            wait that long before ending (for the demonstration)
//   [exit]   NAME = CODE    end the run named NAME (an action, or "update") with that code
//   [output] NAME = TEXT    print TEXT on standard output for the run named NAME

function standInSettings()
{
    $settings = @parse_ini_file(__DIR__ . '/stand-in.ini', true, INI_SCANNER_RAW);
    return $settings === false ? array() : $settings;
}

function shownProgress($settings)
{
    if (!isset($settings['status']) || !is_file($settings['status']))
        return '-';
    $document = json_decode(file_get_contents($settings['status']), true);
    return is_array($document) && isset($document['progress']) ? (string)$document['progress'] : '?';
}

// Records the run, then ends it as the settings say for NAME.
function standInRun($script, $arguments, $name)
{
    $settings = standInSettings();
    if (isset($settings['record']))
        file_put_contents($settings['record'],
                          $script . "\t" . implode(' ', $arguments) . "\t" . shownProgress($settings) . "\n",
                          FILE_APPEND | LOCK_EX);
    if (isset($settings['delay_ms']))
        usleep((int)$settings['delay_ms'] * 1000);
    if (isset($settings['output'][$name]))
        echo $settings['output'][$name], "\n";
    exit(isset($settings['exit'][$name]) ? (int)$settings['exit'][$name] : 0);
}
