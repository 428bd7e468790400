# Sourced by the benchmark scripts. node_name prints this node's name as the
# service finds it: /etc/nodename without the white space around it, else
# the host name up to its first dot, else "localhost".
node_name() {
    name=$(sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' /etc/nodename 2>/dev/null || true)
    [ -n "$name" ] || name=$(uname -n | cut -d . -f 1)
    echo "${name:-localhost}"
}
