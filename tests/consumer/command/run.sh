#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed cfgfile command as a user's shell meets it: run.sh PREFIX
# VERSION runs PREFIX/bin/cfgfile, found on the PATH as installed (a shared
# build through its own run path, no LD_LIBRARY_PATH), in a temporary
# directory: every verb on an LF and a CR LF file, the exit statuses, the
# messages, a refused argument; and looks for its manual page.
set -euo pipefail

prefix=$1
version=$2
export PATH=$prefix/bin:$PATH
unset LD_LIBRARY_PATH
work=$(mktemp -d "${TMPDIR:-/tmp}/cfgfile-command.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "command: $*" >&2
  exit 1
}

# expect STATUS STDOUT STDERR COMMAND...: the command's exit status and both
# of its outputs, exactly.
expect() {
  local status=$1 out=$2 err=$3 got=0
  shift 3
  "$@" >out.txt 2>err.txt || got=$?
  [ "$got" = "$status" ] || fail "$* exits with $got, not $status: $(cat err.txt)"
  [ "$(cat out.txt)" = "$out" ] || fail "$* prints '$(cat out.txt)', not '$out'"
  [ "$(cat err.txt)" = "$err" ] || fail "$* says '$(cat err.txt)', not '$err'"
}

[ "$(command -v cfgfile)" = "$prefix/bin/cfgfile" ] || fail "cfgfile is not installed in $prefix/bin"
[ -f "$prefix/share/man/man1/cfgfile.1" ] || fail "share/man/man1/cfgfile.1 is not installed"
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/cfgfile.1" 2>&1)
  [ -z "$warnings" ] || fail "the manual page gives warnings: $warnings"
fi

expect 0 "cfgfile $version" "" cfgfile --version
cfgfile --help | grep -q '^Usage: cfgfile get' || fail "cfgfile --help gives no usage"

# The same file with LF and with CR LF line ends: each keeps its own.
for ends in lf crlf; do
  printf '# app\n[server]\nhost = example.com\nport=8080\n\n[client]\nport=1\n' >app.cfg
  [ $ends = crlf ] && sed -i 's/$/\r/' app.cfg
  expect 0 8080 "" cfgfile get app.cfg server port
  expect 0 "" "" cfgfile set app.cfg '[server]' port=9000 timeout=2.5
  printf '# app\n[server]\nhost = example.com\nport=9000\ntimeout=2.5\n\n[client]\nport=1\n' >want.cfg
  [ $ends = crlf ] && sed -i 's/$/\r/' want.cfg
  cmp -s app.cfg want.cfg || fail "$ends: set wrote $(od -c app.cfg | head -20)"
  expect 0 9000 "" cfgfile get app.cfg server port
  expect 0 1 "" cfgfile get app.cfg client port
  expect 1 "" "cfgfile: app.cfg: [server]: user not found" cfgfile get app.cfg server user
  expect 1 "" "cfgfile: app.cfg: section [db] not found" cfgfile get app.cfg db host
  # A person's "host = example.com" is no line the library reads as host.
  out=0
  cfgfile check app.cfg server >check.txt 2>&1 || out=$?
  [ "$out" = 1 ] || fail "$ends: check exits with $out on a name with blanks around it"
  grep -q '^app\.cfg: line 3: ' check.txt || fail "$ends: check does not report line 3: $(cat check.txt)"
  expect 0 "" "" cfgfile check app.cfg client
done

expect 1 "" "cfgfile: missing.cfg: file not found" cfgfile get missing.cfg server port
expect 2 "" "cfgfile: app.cfg: the value of \"url\" holds '=': it would read back cut off there" \
  cfgfile set app.cfg server url=a=b
cmp -s app.cfg want.cfg || fail "a refused set changed the file"
expect 0 "" "" cfgfile set new.cfg server port=1
[ "$(cat new.cfg)" = "$(printf '[server]\r\nport=1\r')" ] || fail "set made $(od -c new.cfg)"
[ ! -e 'temp.$$$' ] || fail 'set left temp.$$$ behind'
echo "installed command ok"
