# corvane, the device database server ("Tarnwell"): a request answered and a pending command built
# and sent to the "DBClient" stand-in.
say "starting corvane in $DEMO (service mode, console on 127.0.0.1:$PORT)"
prepare_program "$DEMO" corvane "$BUILD/devicedb/corvane"
if [[ ! -f $DEMO/corvane.dat ]]; then
  cat >"$DEMO/corvane.dat" <<INI
[Log]
Level=stDebug
[ActiveMQ]
IP=127.0.0.1
Porta=$STOMP_PORT
Identificador=Tarnwell
[Interface]
Utilizar=True
PortaConsole=$PORT
INI
fi
[[ -f $DEMO/ConfigQuorvelServers.dat ]] || printf '[HABILITADO]\nTeclado=T\nMobile=F\n' >"$DEMO/ConfigQuorvelServers.dat"
# The RFID and MiFare readers' processors, for the device-data step (also in a folder kept from
# an earlier run).
for key in RFID Mifare; do
  grep -qi "^$key=" "$DEMO/ConfigQuorvelServers.dat" || printf '%s=T\n' "$key" >>"$DEMO/ConfigQuorvelServers.dat"
done
install -m 600 "$DEMO_ROOT/demo.con" "$DEMO/corvane.con"
start_program "$DEMO" corvane

LOGDIR="$DEMO/Logs/Tarnwell"
corvane_up() { [[ -n $(last_line "Gerenciamento ActiveMQ Ok" "$LOGDIR"/LogServidorDB_*.log) ]]; }
wait_for 300 corvane_up
if [[ -z $(running_pid "$DEMO" corvane) ]]; then
  say "corvane ended (exit 75 would mean: another program file named corvane runs here); its output:"
  cat "$DEMO/corvane.out"
fi
check "corvane started" "$(last_line "Gerenciamento ActiveMQ Ok" "$LOGDIR"/LogServidorDB_*.log)" \
  "no \"Gerenciamento ActiveMQ Ok\" in $LOGDIR (see $DEMO/corvane.out)"
say "its start-up lines ($LOGDIR/LogServidorDB_<yymmdd>.log)"
head -n 15 "$LOGDIR"/LogServidorDB_*.log 2>/dev/null | cut -c1-200

say "console status (GET http://127.0.0.1:$PORT/api/status):"
python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode()[:600])' \
  "http://127.0.0.1:$PORT/api/status" || echo "(console not answering)"
say "a request to Tarnwell and its answer: getListaHorarioGMT (the time-zone list)"
request getListaHorarioGMT | cut -c1-600
say "a pending command for tracker A0012345, built by corvane and sent to the DBClient stand-in"
request --expect DBClient:EnviarComandosDispositivo InserirPendencia \
  '{"NumeroSerie":"A0012345","IdentificadorDispositivo":"00","Tecnologia":"10","Comando":"RST","Parametros":"AB"}' \
  >"$DEMO/command.out" 2>&1
cut -c1-600 "$DEMO/command.out"
check "command reaches DBClient" "$(grep -a "DBClient received EnviarComandosDispositivo from Tarnwell" "$DEMO/command.out" | grep -a -o '^.*"NumeroSerie":"A0012345"')" \
  "no EnviarComandosDispositivo for A0012345 at the DBClient stand-in ($DEMO/command.out)"
