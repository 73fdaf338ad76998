#!/usr/bin/awk -f
# Retells the failures in a log of `ctest --output-on-failure`: each failed
# check's result line, then from what it printed (the output follows the
# result line until the next check starts or ends) the lines that say what
# went wrong, with a few lines after each (GoogleTest puts the values
# compared there), and its last lines; then ctest's own list. A log without
# a ctest failure in it (a build error, a fuzzer's find, a script that
# stopped) is told the same way, as one block.
# Every line is kept once; a check's output is told by its first and last line
# numbers.
function tell(from, to,   i, n, show, upto, gap) {
  n = 0
  upto = 0
  for (i = from; i <= to; i++) {
    if (n < keep_said && all[i] ~ /Failure|FAIL|[Ee]rror|[Tt]imeout|[Aa]ssert|Traceback|Sanitizer/)
      upto = i + (all[i] ~ /Sanitizer|runtime error/ ? 15 : 4)  # a report's stack
    if (i <= upto && n < keep_said) { show[i] = 1; n++ }
    if (i > to - keep_tail) show[i] = 1
  }
  gap = 0
  for (i = from; i <= to; i++) {
    if (!(i in show)) { gap = 1; continue }
    if (gap) print "  ..."
    gap = 0
    print "  " all[i]
  }
}
BEGIN { keep_said = 30; keep_tail = 12 }
{ all[NR] = $0 }
/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^[0-9]+% tests passed/ {
  if (failed_from) tell(failed_from, NR - 1)
  failed_from = 0
}
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception|Not Run)/ {
  print; found = 1; failed_from = NR + 1; next
}
/^The following tests FAILED:/ { listing = 1; found = 1 }
listing && !/^(The following|\t)/ { listing = 0 }
listing { print }
END {
  if (failed_from) tell(failed_from, NR)
  if (found) exit
  keep_tail = 20
  tell(1, NR)
}
