#!/usr/bin/env bash
# velto-caster as NTRIP clients other than the library see it: RTKLIB's
# str2str and gpsd (read through gpspipe -R) each stream from it with the
# library's credential, and what they write is compared with the caster's
# own record of every byte it sent them (--record DIR, one file per
# connection). An NTRIP 1 client takes everything after "ICY 200 OK" as
# data, so anything more in the answer would show up here as stray bytes.
NEEDS_SANDBOX=1
source "$(dirname "$0")/../lib.sh"
checks="$(dirname "$0")/../stream_checks.py"
for program in str2str gpsd gpspipe; do
  if ! command -v "$program" >/dev/null; then
    fail "$program is not installed (Debian rtklib, gpsd, gpsd-clients: scripts/install-deps.sh)"
    finish
  fi
done
source_url=ntrip://qwert:yuiop@127.0.0.1:2101/RTCM3_DEMO

# Group: str2str relays the stream to a file. The caster closes the stream
# after 2 s; str2str waits longer than that before it reconnects, so its
# file must end exactly where the caster's record of that connection ends.
mkdir "$work/sent-str2str"
start_caster --rate 5000 --drop-every 2 --drops 1 --record "$work/sent-str2str"
str2str -in "$source_url" -out "file://$work/str2str.rtcm" 2>"$work/str2str.log" &
str2str_pid=$!
wait_for_text "$work/caster.log" ' close: "GET /RTCM3_DEMO" \(NTRIP RTKLIB' 15
sleep 0.5 # str2str writes what it received in its own cycle
kill "$str2str_pid"
wait "$str2str_pid"
python3 "$checks" same-bytes "$work/str2str.rtcm" "$work/caster.log" "$work/sent-str2str" RTKLIB ||
  fail "str2str (see above)"

# Group: gpsd's own NTRIP client (it reads the source table first), in the
# foreground, on a control socket of its own; gpspipe -R joins the running
# stream and must see whole frames of it, one unbroken run.
mkdir "$work/sent-gpsd"
start_caster --rate 5000 --record "$work/sent-gpsd"
gpsd -N -n -S 2947 -F "$work/gpsd.sock" "$source_url" 2>"$work/gpsd.log" &
gpsd_pid=$!
wait_for_text "$work/caster.log" ' open: "GET /RTCM3_DEMO" \(NTRIP gpsd' 15
timeout -s INT 3 gpspipe -R localhost:2947 >"$work/gpspipe.out" 2>"$work/gpspipe.err"
kill "$gpsd_pid"
wait "$gpsd_pid"
stop_caster
python3 "$checks" gpspipe "$work/gpspipe.out" "$work/caster.log" "$work/sent-gpsd" gpsd ||
  fail "gpsd (see above)"
finish
