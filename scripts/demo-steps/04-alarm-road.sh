# The alarm road: tracker -> gastrow -> broker -> device server -> corvane -> database. The
# per-technology device server lies outside the system: qv-device-server stands in for it. It
# reads what gastrow relays on AvlVelmira and sends corvane "InserirBaixaAlarmes" and
# "InformarDadosPeriodico"; what corvane then sends "ServidorProcessos" reaches mistrel later.
say "starting the device-server stand-in in $STAND_IN (reads AvlVelmira, sends to Tarnwell)"
prepare_program "$STAND_IN" qv-device-server "$BUILD/testing/peers/device_server/qv-device-server"
rm -f "$STAND_IN/device-server.out"
(cd "$STAND_IN" && { setsid nohup "$STAND_IN/qv-device-server" --port "$STOMP_PORT" >"$STAND_IN/device-server.out" 2>&1 </dev/null &
                     echo $! >"$STAND_IN/qv-device-server.pid"; })
stand_in_up() { grep -q "reading /topic/quorvel.AvlVelmira" "$STAND_IN/device-server.out" 2>/dev/null; }
wait_for 100 stand_in_up
check "device-server stand-in started" "$(grep -a -m1 "reading /topic/quorvel.AvlVelmira" "$STAND_IN/device-server.out")" \
  "the stand-in does not read AvlVelmira (see $STAND_IN/device-server.out)"

say "tracker A0012345 sends an alarm packet and a position"
"$BUILD/testing/peers/device_server/qv-demo-tracker" --port "$DEVICE_PORT" --serial A0012345 --first-serial 1 --events 2
alarm_rows() { [[ $(sql_value 'SELECT COUNT(*) FROM ALARMES_TEMPOREAL;') -ge 2 ]]; }
wait_for 100 alarm_rows
say "the device-server stand-in: what it read and sent ($STAND_IN/device-server.out)"
grep -E "A0012345|sent" "$STAND_IN/device-server.out" | cut -c1-300
say "the rows corvane stored: ALARMES_TEMPOREAL, its dynamic information and RASTREAMENTO_PERIODICO_TEMP"
sql <<'SQL'
SELECT CODIGO, NUMERO_SERIE, IDENTIFICADOR_EVENTO, DATAHORA, DATAHORA_GMT, HODOMETRO, HODOMETRO_SOBRA, VELOCIDADE FROM ALARMES_TEMPOREAL;
SELECT CODIGO_ALARMES_TEMPOREAL, INFORMACAO FROM ALARMES_TEMPOREAL_INF_DIN;
SELECT CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, LATITUDE, LONGITUDE, VELOCIDADE, HODOMETRO, HODOMETRO_SOBRA FROM RASTREAMENTO_PERIODICO_TEMP;
SQL
stored=$(sql_value "SELECT 'ALARMES_TEMPOREAL: ' || COUNT(*) || ' rows of tracker A0012345' FROM ALARMES_TEMPOREAL WHERE NUMERO_SERIE = 'A0012345' HAVING COUNT(*) > 0;")
check "alarm stored by corvane" "$stored" "no ALARMES_TEMPOREAL row of A0012345 (see $STAND_IN/device-server.out)"
