# "help" alone is --help.
$G help
