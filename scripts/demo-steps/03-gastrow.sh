# gastrow, the tunnel server ("TunelVelmira"): three simulated devices log in and send three
# messages each, relayed to the device servers' topic AvlVelmira.
say "starting gastrow in $TUNNEL (service mode, devices on port $DEVICE_PORT, console on 127.0.0.1:$TUNNEL_PORT)"
prepare_program "$TUNNEL" gastrow "$BUILD/tunnel/gastrow"
if [[ ! -f $TUNNEL/gastrow.dat ]]; then
  cat >"$TUNNEL/gastrow.dat" <<INI
[Configuracoes]
Port=$DEVICE_PORT
[Log]
Level=stDebug
[ActiveMQ]
IP=127.0.0.1
Porta=$STOMP_PORT
[Interface]
Utilizar=True
PortaConsole=$TUNNEL_PORT
INI
fi
DEVICE_PORT=$(sed -n 's/^Port=//p' "$TUNNEL/gastrow.dat" | head -n1)
start_program "$TUNNEL" gastrow
gastrow_up() { [[ -n $(last_line "Gerenciamento ActiveMQ Ok" "$TUNNEL"/Logs/log_*.log) ]]; }
wait_for 150 gastrow_up
[[ -n $(running_pid "$TUNNEL" gastrow) ]] || { say "gastrow ended; its output:"; cat "$TUNNEL/gastrow.out"; }
check "gastrow started" "$(last_line "Gerenciamento ActiveMQ Ok" "$TUNNEL"/Logs/log_*.log)" \
  "no \"Gerenciamento ActiveMQ Ok\" in $TUNNEL/Logs (see $TUNNEL/gastrow.out)"

say "three simulated devices log in and send three messages each"
"$BUILD/testing/devices/qv-demo-devices" --port "$DEVICE_PORT" --devices 3 --messages 3
relayed() { [[ $(cat "$TUNNEL"/Logs/log_*.log 2>/dev/null | grep -a -c "Mensagem Enviada \[5B62\] para AvlVelmira") -ge 9 ]]; }
wait_for 50 relayed
say "gastrow's log: broker manager, logins and messages relayed ($TUNNEL/Logs/log_<yymmdd>.log)"
grep -a -h -E "Gerenciamento ActiveMQ Ok|Nova Conexão|Mensagem Enviada \[5B62\]" "$TUNNEL"/Logs/log_*.log | tail -n 12
login=$(last_line "DEMO0001.*Nova Conexão" "$TUNNEL"/Logs/log_*.log)
relay=$(last_line "DEMO0001.*Mensagem Enviada \[5B62\] para AvlVelmira" "$TUNNEL"/Logs/log_*.log)
check "device login relayed" "${login:+$relay}" "no login and relayed message of DEMO0001 in $TUNNEL/Logs/log_*.log"
