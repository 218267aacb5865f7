# stavrik: a driver terminal behind gastrow answers a macro download in packets; stavrik joins
# them and corvane ("Tarnwell") receives the records as "InformarListaDadosMacro".
download_out=$(BUILD=$BUILD DEVICE_PORT=$DEVICE_PORT KEYBOARD=$KEYBOARD QV_STOMP_PORT=$STOMP_PORT \
  bash "$STEPS/keyboard-macro-download" 2>&1) || true
printf '%s\n' "$download_out" | cut -c1-400
check "macro download reached Tarnwell" \
  "$(printf '%s\n' "$download_out" | grep -a -m1 "received InformarListaDadosMacro" | cut -c1-160)" \
  "no \"InformarListaDadosMacro\" reached Tarnwell (see $KEYBOARD/macro-download.out)"
