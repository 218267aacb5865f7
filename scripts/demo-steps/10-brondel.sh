# brondel, the firmware updater ("AtualizadorFirmware"): a headless campaign through the demo's
# gastrow. A simulated keyboard unit logs in to gastrow; brondel sends it a small image region by
# region.
say "preparing brondel in $UPDATER"
install -d -m 750 "$UPDATER"
rm -rf "$UPDATER/Logs"
install -m 755 "$BUILD/firmware/brondel" "$UPDATER/brondel"
[[ -f $UPDATER/brondel.dat ]] ||
  printf '[ActiveMQ]\nIdentificador=AtualizadorFirmware\nIP=127.0.0.1\nPorta=%s\n' "$STOMP_PORT" >"$UPDATER/brondel.dat"
# brondel asks the database whether a device is connected: the demo database, and the unit's row.
install -m 600 "$DEMO_ROOT/demo.con" "$UPDATER/brondel.con"
sql <<'SQL'
UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, STATUS_IGNICAO) VALUES (501, 'FWDEMO01', 1, 'T', 'F') MATCHING (CODIGO);
COMMIT;
SQL
DEMO_SEND_PASSWORD=demo-envio-$RANDOM
echo "$DEMO_SEND_PASSWORD" | (cd "$UPDATER" && "$UPDATER/brondel" --set-send-password)
head -c 1000 /dev/urandom >"$UPDATER/KBD_demo.bin"
printf '[Campaign]\nImage=KBD_demo.bin\nKind=10\nCheckIgnition=0\n[Devices]\n1=FWDEMO01;1;501\n' >"$UPDATER/campaign.ini"
say "a simulated unit FWDEMO01 logs in to gastrow (port $DEVICE_PORT) and answers every command"
"$BUILD/firmware/qv-firmware-device" --port "$DEVICE_PORT" --serial FWDEMO01 --seconds 15 >"$UPDATER/device.out" 2>&1 &
fwdevice=$!
fw_logged_in() { grep -q "logged in" "$UPDATER/device.out"; }
wait_for 50 fw_logged_in
say "brondel --campaign $UPDATER/campaign.ini (1000-byte keyboard image)"
(cd "$UPDATER" && BRONDEL_SEND_PASSWORD=$DEMO_SEND_PASSWORD "$UPDATER/brondel" --campaign "$UPDATER/campaign.ini") \
  >"$UPDATER/campaign.out" 2>&1
campaign_rc=$?
unset DEMO_SEND_PASSWORD
cat "$UPDATER/campaign.out"
wait "$fwdevice"
say "what the simulated unit received"
cat "$UPDATER/device.out"
check "brondel started" "$(last_line "Gerenciamento ActiveMQ Ok" "$UPDATER/campaign.out")" \
  "brondel did not reach the broker (exit $campaign_rc, see $UPDATER/campaign.out)"
# Its last line per device: "<device> <time> <state>", OK when the image was written whole.
check "firmware campaign OK" "$([[ $campaign_rc == 0 ]] && echo "exit 0, $(tail -n1 "$UPDATER/campaign.out")")" \
  "brondel --campaign ended with $campaign_rc (see $UPDATER/campaign.out)"
