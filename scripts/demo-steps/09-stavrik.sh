# stavrik, the terminal-keyboard server ("TecladoVelmira"), taking one command.
say "starting stavrik in $KEYBOARD (service mode, console on 127.0.0.1:$KEYBOARD_PORT)"
prepare_program "$KEYBOARD" stavrik "$BUILD/keyboard/stavrik"
[[ -f $KEYBOARD/stavrik.dat ]] ||
  printf '[ActiveMQ]\nIdentificador=TecladoVelmira\nPorta=%s\n[Log]\nLevel=stDebug\n[Interface]\nUtilizar=True\nPortaConsole=%s\n' \
    "$STOMP_PORT" "$KEYBOARD_PORT" >"$KEYBOARD/stavrik.dat"
start_program "$KEYBOARD" stavrik
stavrik_up() { [[ -n $(last_line "Gerenciamento (de )?ActiveMQ (Ok|OK)" "$KEYBOARD"/Logs/Velmira/Teclado/logDMPrincipal_*.log) ]]; }
wait_for 100 stavrik_up
check "stavrik started" "$(last_line "Gerenciamento (de )?ActiveMQ (Ok|OK)" "$KEYBOARD"/Logs/Velmira/Teclado/logDMPrincipal_*.log)" \
  "no \"Gerenciamento de ActiveMQ OK\" in $KEYBOARD/Logs/Velmira/Teclado/ (see $KEYBOARD/stavrik.out)"
say "stavrik takes a command for terminal KB000009 (no tunnel holds it: refused, reported to DBClient)"
request --to TecladoVelmira --wait 10 --expect DBClient:AtualizarStatusPendencia ReceberComandos \
  '{"Comandos":[{"Codigo":9001,"CodigoUsuario":1,"IdentificadorComando":"01","IdentificadorDispositivo":"10","NumeroSerie":"KB000009","Parametros":"TimeOut=00:02:00\rTotal=1\rE=\rA=\rT=1\rC=S\rV=p5\r"}]}' | cut -c1-400
sleep 2
say "stavrik's log ($KEYBOARD/Logs/Velmira/Teclado/)"
grep -a -h -E "Solicitar Tunel|AtualizarStatusPendencia\[" "$KEYBOARD"/Logs/Velmira/Teclado/logDMPrincipal_*.log | tail -n 4
