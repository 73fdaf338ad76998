# bench/run's table: one row per figure, with its reference, ratio, target and
# whether the target is met. Every figure comes in as a -v variable (see
# bench/run); the real-sound rows are read, ready made, from real_sound_rows.
# Exit status 1 when any row says NO.
#
# The targets are what is wanted now, so that a NO is a fault to look at:
# - whole-process export: within 1.5x of the I/O floor (reading the tracks and
#   writing the output's bytes). sox itself takes about six floors, so the sox
#   row is a report beside it, not a target;
# - the callback's p99.9 while the window thread floods it with changes: at
#   most 5 % of the period (the rest of the period is the margin against a
#   dropout), not a ratio to the quiet callback, whose p99.9 is a few
#   microseconds and moves with the machine;
# - dropouts under stalls (bench/real_sound): no more than pacat with the same
#   buffer and the same stalls; at tempo 80 %/key +2, no more than at 100 % either;
# - stretching on the real server (80 %/+2, the finer engine run ahead): the
#   player's CPU within 20 % of a core, a singer switched heard within 90 ms,
#   a seek key heard within 60 ms at 100 % and 100 ms stretched (medians).
# - the microphone: a voice's onset to its trace painted in the practice
#   panel within 50 ms (median, on a private PulseAudio, the server's capture
#   buffer reported apart; bench/voice), and the player's CPU with the
#   microphone on and its trace drawn within 12 % of a core (bench/real_sound).
# - lumetta-mix at a tempo and key: within 1.1x of the rubberband tool with
#   the same engine on the premixed file (the stretcher is nearly all of the
#   work; mixing the tracks on each of its two passes is the 10 % allowed),
#   and its memory flat with the song's length ("flat": within 4 MiB, as the
#   plain export's) under 64 MiB.
function row(figure, ours, ref, ratio, target, met) {
  printf "| %-47s | %-14s | %-30s | %-6s | %-13s | %-3s |\n", figure, ours, ref, ratio, target, met < 0 ? "-" : met ? "yes" : "NO"
  if (!met) missed++
}
function ms(s) { return sprintf("%.0f ms", s * 1000) }
function mib(b) { return sprintf("%.1f MiB", b / 1048576) }
BEGIN {
  printf "| %-47s | %-14s | %-30s | %-6s | %-13s | %-3s |\n", "figure", "ours", "reference", "ratio", "target", "met"
  printf "|%s|%s|%s|%s|%s|%s|\n", "-------------------------------------------------", "----------------", \
    "--------------------------------", "--------", "---------------", "-----"
  r = t_load / t_read
  row("1 load song (12 x " seconds " s), warm cache", sprintf("%.0f ms", t_load), \
      sprintf("read() %.0f ms", t_read), sprintf("%.2fx", r), "<= 1.5x", r <= 1.5)
  row("  (read() on 2 threads, for comparison)", "", sprintf("%.0f ms", t_read2), \
      sprintf("%.2fx", t_load / t_read2), "-", -1)
  row("  lines of 10 singers (10 x " seconds " s), one core", sprintf("%.0f ms", t_lines), "-", "-", \
      "<= 150 ms", t_lines <= 150)
  row("2 peak RSS of lumetta-mix (12 x " seconds " s)", mib(rss_kib * 1024), "48 MiB", \
      sprintf("%.2f", rss_kib / 49152), "<= 48 MiB", rss_kib <= 49152)
  row("  the same for 12 x " 4 * seconds " s", mib(rss_long_kib * 1024), "12 x " seconds " s " mib(rss_kib * 1024), \
      sprintf("%+.1f MiB", (rss_long_kib - rss_kib) / 1024), "within 4 MiB", \
      rss_long_kib <= 49152 && (rss_long_kib - rss_kib) <= 4096 && (rss_kib - rss_long_kib) <= 4096)
  row("  second song in one process: peak rise", mib(rise), "one track " mib(track), \
      sprintf("%.2f", rise / track), "<= 1.00", rise <= track)
  row("3 same mix as sox (length, <= 1/2 LSB, no clip)", sox_ok, "-", "-", "yes", sox_ok == "yes")
  row("  lumetta-mix vs I/O floor (cat + dd)", ms(t_ours), "floor " ms(t_floor), \
      sprintf("%.2fx", t_ours / t_floor), "<= 1.5x", t_ours / t_floor <= 1.5)
  row("  lumetta-mix vs sox -M ... remix (whole)", ms(t_ours), \
      sprintf("sox %s (%.1fx floor)", ms(t_sox), t_sox / t_floor), sprintf("%.2fx", t_sox / t_ours), "(report)", -1)
  row("  (CPU time, user + sys: vs sox)", ms(c_ours), "sox " ms(c_sox), sprintf("%.2fx", c_sox / c_ours), "-", -1)
  row("  (CPU time, user + sys: vs floor)", ms(c_ours), "floor " ms(c_floor), sprintf("%.2fx", c_ours / c_floor), \
      "-", -1)
  row("  (vs read() into fresh memory + write)", ms(t_ours), "hold " ms(t_hold), sprintf("%.2fx", t_ours / t_hold), \
      "-", -1)
  row("  (CPU time, user + sys: vs that)", ms(c_ours), "hold " ms(c_hold), sprintf("%.2fx", c_ours / c_hold), "-", -1)
  row("  ffmpeg amix equivalent (same mix: " ff_ok ")", ms(t_ours), "ffmpeg " ms(t_ff), \
      sprintf("%.2fx", t_ff / t_ours), "(report)", -1)
  row("  lumetta-mix to FLAC vs flac on the premixed WAV", ms(t_ours_flac), "flac " ms(t_flac), \
      sprintf("%.2fx", t_ours_flac / t_flac), "<= 1.2x", t_ours_flac / t_flac <= 1.2)
  row("  lumetta-mix to MP3 vs lame -V 4 on it", ms(t_ours_mp3), "lame " ms(t_lame), \
      sprintf("%.2fx", t_ours_mp3 / t_lame), "<= 1.1x", t_ours_mp3 / t_lame <= 1.1)
  row("  lumetta-mix --tempo 80 --key 2 vs rubberband", ms(t_ours_stretch), "rubberband -3 short " ms(t_rubberband), \
      sprintf("%.2fx", t_ours_stretch / t_rubberband), "<= 1.1x", \
      stretch_ok == "yes" && t_ours_stretch / t_rubberband <= 1.1)
  row("  its peak RSS, 12 x " seconds " s", mib(rss_stretch_kib * 1024), "64 MiB", \
      sprintf("%.2f", rss_stretch_kib / 65536), "<= 64 MiB", rss_stretch_kib <= 65536)
  row("  its peak RSS, 12 x " 4 * seconds " s", mib(rss_stretch_long_kib * 1024), \
      "12 x " seconds " s " mib(rss_stretch_kib * 1024), \
      sprintf("%+.1f MiB", (rss_stretch_long_kib - rss_stretch_kib) / 1024), "within 4 MiB", \
      rss_stretch_long_kib <= 65536 && rss_stretch_long_kib - rss_stretch_kib <= 4096)
  row("  Save from memory (in-process), WAV float", ms(t_save), "0.25 s", sprintf("%.2f", t_save / 0.25), \
      "<= 0.25 s", t_save <= 0.25)
  row("  mixing alone, one core (12 tracks)", sprintf("%.0fx realtime", x_mix), "real time", \
      sprintf("%.0fx", x_mix), ">= 2000x", x_mix >= 2000)
  p_us = 256 / 44100 * 1e6
  row("4 callback time per 256-frame period", sprintf("%.2f us", period_us), sprintf("period %.0f us", p_us), \
      sprintf("%.3f%%", 100 * period_us / p_us), "<= 1%", period_us / p_us <= 0.01)
  worst = sdl_period + settled
  row("5 control latency, worst (frames)", worst, "SDL period " sdl_period " + ramp " ramp, \
      sprintf("%.2f", worst / (256 + ramp)), "<= 256 + ramp", first == 0 && worst <= 256 + ramp)
  row("6 start sync: skew of 12 impulses (frames)", skew, "all 12 at " sync_first " of " sync_expected, "-", "0", \
      skew == 0 && sync_first == sync_expected && sync_whole == 1)
  split(cb_alone, a, " "); split(cb_contended, c, " ")
  row("7 callback p99.9, window thread changing all", sprintf("%.2f us", c[3]), \
      sprintf("period %.0f, alone %.2f us", p_us, a[3]), sprintf("%.2f%%", 100 * c[3] / p_us), "<= 5% period", \
      c[3] <= 0.05 * p_us)
  row("  (p50 / p99, 10^6 periods of 256 frames)", sprintf("%.2f / %.2f us", c[1], c[2]), \
      sprintf("alone %.2f / %.2f us", a[1], a[2]), "-", "-", -1)
  row("  (worst: stalls of the machine itself)", sprintf("%.0f us", c[4]), sprintf("alone %.0f us", a[4]), "-", \
      "(report)", -1)
  split(cb_seeking, k, " ")
  row("  callback p99.9, A-B loop set, seeks flooding", sprintf("%.2f us", k[3]), \
      sprintf("period %.0f, alone %.2f us", p_us, a[3]), sprintf("%.2f%%", 100 * k[3] / p_us), "<= 5% period", \
      k[3] <= 0.05 * p_us)
  while ((getline line < real_sound_rows) > 0) { print line; if (line ~ /\| NO +\|$/) missed++ }
  while ((getline line < voice_rows) > 0) { print line; if (line ~ /\| NO +\|$/) missed++ }
  # the part song's rows, ready made by bench/parts/run
  while ((getline line < parts_rows) > 0) { print line; if (line ~ /\| NO +\|$/) missed++ }
  exit missed > 0
}