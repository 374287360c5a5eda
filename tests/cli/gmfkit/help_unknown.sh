# Help on a command that does not exist: the usage on standard error, status 2.
$G help frobnicate
