# mistrel, the process server ("ServidorProcessos"), taking corvane's "NovosAlarmes".
say "starting mistrel in $PROC (service mode, console on 127.0.0.1:$PROC_PORT)"
prepare_program "$PROC" mistrel "$BUILD/processes/mistrel"
[[ -f $PROC/mistrel.dat ]] ||
  printf '[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=127.0.0.1\nPorta=%s\nIdentificador=ServidorProcessos\n[Interface]\nUtilizar=True\nPortaConsole=%s\n' \
    "$STOMP_PORT" "$PROC_PORT" >"$PROC/mistrel.dat"
install -m 600 "$DEMO_ROOT/demo.con" "$PROC/mistrel.con"
PLOG_DIR="$PROC/Logs/ServidorProcessos"
# Lines are counted, not looked for: mistrel is restarted below and its logs grow.
log_count() { cat "$PLOG_DIR"/$1_*.log 2>/dev/null | grep -a -c "$2" || true; }
# Restarts mistrel (SIGTERM, wait) and waits for its broker manager to come up again.
restart_mistrel() {
  local before; before=$(log_count LogServidorProcessos "Gerenciamento ActiveMQ Ok")
  stop_program "$PROC" mistrel
  start_program "$PROC" mistrel
  mistrel_up_again() { (( $(log_count LogServidorProcessos "Gerenciamento ActiveMQ Ok") > before )); }
  wait_for 300 mistrel_up_again
}
restart_mistrel
check "mistrel started" "$(last_line "Gerenciamento ActiveMQ Ok" "$PLOG_DIR"/LogServidorProcessos_*.log)" \
  "no \"Gerenciamento ActiveMQ Ok\" in $PLOG_DIR (see $PROC/mistrel.out)"
say "mistrel's start: the objects of its table in order and the broker manager"
grep -a -h -E "Criando|não disponível|Gerenciamento ActiveMQ" "$PLOG_DIR"/LogServidorProcessos_*.log | tail -n 8

novos_alarmes() { log_count LogAlarmes "NovosAlarmes recebido"; }
NOVOS_BEFORE=$(novos_alarmes)
say "tracker A0012345 sends another alarm; corvane announces it with \"NovosAlarmes\" to mistrel"
"$BUILD/testing/peers/device_server/qv-demo-tracker" --port "$DEVICE_PORT" --serial A0012345 --first-serial 3 --events 1
told() { (( $(novos_alarmes) > NOVOS_BEFORE )); }
wait_for 100 told
last_line "NovosAlarmes recebido" "$PLOG_DIR"/LogAlarmes_*.log
