# wennick, the watchdog: surveys the demo's corvane and gastrow every minute.
say "starting wennick in $WATCH (surveys corvane and gastrow; console on 127.0.0.1:$WATCH_PORT)"
prepare_program "$WATCH" wennick "$BUILD/watchdog/wennick"
[[ -f $WATCH/wennick.dat ]] ||
  printf '[Config]\nTempoVerificacao=1\n[Servidores]\nTotal=1\nServidor_0=corvane\nServidor_1=gastrow\n[Interface]\nUtilizar=True\nPortaConsole=%s\n' \
    "$WATCH_PORT" >"$WATCH/wennick.dat"
start_program "$WATCH" wennick
surveyed() { [[ -n $(last_line "Processo: gastrow" "$WATCH"/Logs/wennick/logwennick_*.log) ]]; }
wait_for 100 surveyed
check "wennick started" "$(running_pid "$WATCH" wennick | sed 's/^/pid /')" "wennick is not running (see $WATCH/wennick.out)"
say "wennick's first survey ($WATCH/Logs/wennick/logwennick_<yymmdd>.log, again every minute)"
grep -a -h -E "Memória livre|Processo:" "$WATCH"/Logs/wennick/logwennick_*.log | tail -n 4
check "watchdog survey" "$(last_line "Processo: corvane" "$WATCH"/Logs/wennick/logwennick_*.log | sed 's/^.*Processo:/Processo:/')" \
  "no \"Processo: corvane\" line in $WATCH/Logs/wennick/"
