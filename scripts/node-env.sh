# shellcheck shell=bash
# Sourced by the scripts after setup.sh: the Node.js that setup.sh installed inside the project
# (when the machine's own is too old for the page's tools) comes first on PATH, so the page
# build, npm and the tests all run on it. The machine's Node.js is left as it is.
_qelto_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node/bin"
if [[ -x $_qelto_node_bin/node && :$PATH: != *:$_qelto_node_bin:* ]]; then
  export PATH="$_qelto_node_bin:$PATH"
fi
unset _qelto_node_bin
