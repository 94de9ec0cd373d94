# Sourced by scripts/test. stage NAME COMMAND [ARGS] runs one stage of the check and notes its wall time
# and result; stage_table prints them as one table, also when a stage failed and ended the run.
tarvel_stages=()

stage() {
  local name=$1 start=${EPOCHREALTIME/[.,]/} status=0
  shift
  echo "== $name"
  "$@" || status=$?
  tarvel_stages+=("$name $(( ${EPOCHREALTIME/[.,]/} - start )) $status")
  return "$status"
}

stage_table() {
  local entry name micros status total=0
  echo
  printf '| %-16s | %11s | %-10s |\n' stage "wall time" result
  echo "|------------------|------------:|------------|"
  for entry in "${tarvel_stages[@]}"; do
    read -r name micros status <<<"$entry"
    total=$(( total + micros ))
    printf '| %-16s | %7d.%d s | %-10s |\n' "$name" $(( micros / 1000000 )) $(( micros / 100000 % 10 )) \
      "$([ "$status" -eq 0 ] && echo passed || echo "FAILED ($status)")"
  done
  printf '| %-16s | %7d.%d s | %-10s |\n' total $(( total / 1000000 )) $(( total / 100000 % 10 )) ""
}
