# Sourced by scripts/test. stage NAME COMMAND [ARGS] runs one stage of the check and notes its wall time,
# the CPU time of its processes and its result; stage_table prints them as one table with the wall time
# and CPU time of the whole, also when a stage failed and ended the run. The CPU time over the number of
# cores is the least wall time the check could take on a machine with that many.
tarvel_stages=()
tarvel_stages_started=""

# The CPU time in µs of the processes a (sub)shell has waited for, from what its times builtin wrote.
cpu_micros() {
  # Such as "1m2.345s 0m6.789s" for user and system time, with the locale's decimal mark; naught where a
  # stage ended before it could say (killed by a signal).
  awk 'NR == 2 {
    gsub(/,/, ".")
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); micros += (t[1] * 60 + t[2]) * 1000000 }
  }
  END { printf "%.0f", micros }'
}

stage() {
  local name=$1 start=${EPOCHREALTIME/[.,]/} status=0 cpu
  tarvel_stages_started=${tarvel_stages_started:-$start}
  shift
  echo "== $name"
  # In a subshell, whose count of its children's CPU time starts at naught; the command's output goes where
  # the stage's would, through descriptor 3, which the command does not keep.
  { cpu=$( ( "$@" >&3 3>&- && status=0 || status=$?; times; exit "$status" ) ) || status=$?; } 3>&1
  tarvel_stages+=("$name $(( ${EPOCHREALTIME/[.,]/} - start )) $(cpu_micros <<<"$cpu") $status")
  return "$status"
}

seconds() {
  printf '%7d.%d s' $(( $1 / 1000000 )) $(( $1 / 100000 % 10 ))
}

stage_table() {
  local entry name micros cpu status total=0 total_cpu=0
  # The whole check's wall time, which is less than the sum of the rows where a stage ran beside others.
  [ -z "$tarvel_stages_started" ] || total=$(( ${EPOCHREALTIME/[.,]/} - tarvel_stages_started ))
  echo
  printf '| %-16s | %11s | %11s | %-10s |\n' stage "wall time" "CPU time" result
  echo "|------------------|------------:|------------:|------------|"
  for entry in "${tarvel_stages[@]}"; do
    read -r name micros cpu status <<<"$entry"
    total_cpu=$(( total_cpu + cpu ))
    printf '| %-16s | %s | %s | %-10s |\n' "$name" "$(seconds "$micros")" "$(seconds "$cpu")" \
      "$([ "$status" -eq 0 ] && echo passed || echo "FAILED ($status)")"
  done
  printf '| %-16s | %s | %s | %-10s |\n' total "$(seconds "$total")" "$(seconds "$total_cpu")" ""
}

# stage_beside NAME LOG SHOWN COMMAND [ARGS] starts a stage that runs beside the ones after it, with its
# output in LOG, in a process group of its own so that an interrupted check ends all of it. stage_joined
# [NAME...] waits for those (all by default, in the order they started), notes each one's wall time and
# result as stage does, and prints its LOG: the lines that match the pattern SHOWN when it passed, all of
# them when it failed.
tarvel_beside=()
declare -A tarvel_beside_log tarvel_beside_shown tarvel_beside_pid tarvel_beside_start

stage_beside() {
  local name=$1 log=$2 shown=$3
  shift 3
  echo "== $name (beside the stages after it; its output in $log)"
  mkdir -p "$(dirname "$log")"
  tarvel_beside_start[$name]=${EPOCHREALTIME/[.,]/}
  tarvel_stages_started=${tarvel_stages_started:-${tarvel_beside_start[$name]}}
  # The stage's end is noted when it comes, as stage_joined may wait for another first.
  rm -f "$log.end"
  setsid bash -c '"$@" && status=0 || status=$?; { echo "${EPOCHREALTIME/[.,]/}"; times; } >"$0"; exit "$status"' \
    "$log.end" "$@" >"$log" 2>&1 </dev/null &
  tarvel_beside_pid[$name]=$!
  tarvel_beside_log[$name]=$log
  tarvel_beside_shown[$name]=$shown
  tarvel_beside+=("$name")
  trap stage_interrupted INT TERM
}

stage_interrupted() {
  local name
  for name in "${tarvel_beside[@]}"; do
    kill -TERM -- "-${tarvel_beside_pid[$name]}" 2>/dev/null || true
  done
  exit 130
}

stage_joined() {
  local name names=("$@") left=() status=0 result log end
  [ ${#names[@]} -gt 0 ] || names=("${tarvel_beside[@]}")
  for name in "${names[@]}"; do
    [ -n "${tarvel_beside_pid[$name]:-}" ] || continue
    result=0
    wait "${tarvel_beside_pid[$name]}" || result=$?
    log=${tarvel_beside_log[$name]}
    end=$(head -n 1 "$log.end" 2>/dev/null || echo "${EPOCHREALTIME/[.,]/}")
    tarvel_stages+=("$name $(( end - ${tarvel_beside_start[$name]} )) $(tail -n +2 "$log.end" 2>/dev/null |
      cpu_micros) $result")
    unset "tarvel_beside_pid[$name]"
    echo "== $name (ran beside the stages above; its output from $log)"
    if [ "$result" -eq 0 ]; then
      grep -E "${tarvel_beside_shown[$name]}" "$log" || true
    else
      echo "$name FAILED:"
      cat "$log"
      status=$result
    fi
  done
  for name in "${tarvel_beside[@]}"; do
    [ -z "${tarvel_beside_pid[$name]:-}" ] || left+=("$name")
  done
  tarvel_beside=("${left[@]}")
  return "$status"
}
