# A driver terminal behind a simulated device: its login and a form through gastrow to stavrik.
# The device KBDEMO01 relays the terminal's messages (origin 10) to the demo gastrow, which hands
# them to stavrik ("Processar" on TecladoVelmira); stavrik reads them and passes them on to
# Tarnwell as "LoginTeclado" and "InformarDadosMacro". qv-listen prints what reaches Tarnwell.
"$BUILD/testing/peers/device_server/qv-listen" --port "$STOMP_PORT" --topic Tarnwell \
  --function InformarDadosMacro --seconds 15 >"$KEYBOARD/tarnwell-listen.out" 2>&1 &
listener=$!
sleep 1
say "a simulated device KBDEMO01 relays its driver terminal's login and a form (gastrow port $DEVICE_PORT)"
"$BUILD/testing/devices/qv-demo-terminal" --port "$DEVICE_PORT" --serial KBDEMO01
wait "$listener"
say "stavrik's log: the form read and passed on ($KEYBOARD/Logs/Velmira/Teclado/)"
cat "$KEYBOARD"/Logs/Velmira/Teclado/*.log 2>/dev/null | grep -a -E "KBDEMO01" |
  grep -a -E "ProcessarMacros|LoginTeclado|Processar" | cut -c1-300 | tail -n 8
say "what reached Tarnwell from stavrik: the terminal login and the form"
grep -a -E "received (LoginTeclado|InformarDadosMacro) from TecladoVelmira" "$KEYBOARD/tarnwell-listen.out" | cut -c1-1200
check "driver terminal's form at Tarnwell" \
  "$(grep -a -o -E "received InformarDadosMacro from TecladoVelmira.{0,100}" "$KEYBOARD/tarnwell-listen.out" | head -n1)" \
  "no InformarDadosMacro from TecladoVelmira reached Tarnwell ($KEYBOARD/tarnwell-listen.out)"
