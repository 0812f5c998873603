# Sourced by the comparison scripts: the timed rounds and their medians.

# time_rounds ROUNDS: runs each entry of the array runs_of ("NAME|PREPARE|COMMAND",
# PREPARE not timed) once a round, in turns, so that a change in the machine's
# load falls on all of them alike; appends each run's microseconds to
# times[INDEX] (an associative array that the caller declares).
time_rounds() {
  local rounds=$1 i r name prepare command start end
  for ((i = 0; i < rounds; i++)); do
    for r in "${!runs_of[@]}"; do
      IFS='|' read -r name prepare command <<<"${runs_of[$r]}"
      eval "$prepare"
      start=${EPOCHREALTIME/./}
      eval "$command"
      end=${EPOCHREALTIME/./}
      times[$r]+="$((end - start)) "
    done
  done
}

# median "T1 T2 ...": the middle one of the times, the lower middle of an even count.
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
