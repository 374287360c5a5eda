# No command: the usage on standard error, status 2.
$G
