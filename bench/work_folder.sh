# Sourced by the bench scripts: a scratch folder in $work, the background
# programs they start in $pids (or, when started in a subshell such as a
# command substitution, one line each in $work/pids), all gone when the script
# ends however it ends.
work=$(mktemp -d)
pids=()
cleanup() {
  [ -f "$work/pids" ] && mapfile -t -O "${#pids[@]}" pids <"$work/pids"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port free at the moment of asking.
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
