#!/usr/bin/env bash
# One macro download reaching "Tarnwell": a simulated terminal behind the demo gastrow answers a
# "359" command of stavrik in download packets (type 35); stavrik joins them and sends the records
# to corvane as "InformarListaDadosMacro", which this step prints as the broker carried it.
#
# Needs the demo's gastrow, stavrik (broker identity "TecladoVelmira") and corvane running, and:
#   BUILD          the build folder (qv-demo-macro-download and qv-request are built here)
#   DEVICE_PORT    gastrow's device port
#   KEYBOARD       stavrik's folder (its log is shown)
#   QV_STOMP_PORT  the broker's STOMP port (default 61613)
# Exit code 0 when "InformarListaDadosMacro" reached the topic "Tarnwell".
set -euo pipefail
: "${BUILD:?}" "${DEVICE_PORT:?}" "${KEYBOARD:?}"
SERIAL=${QV_DEMO_DOWNLOAD_SERIAL:-KBDEMO02}
OUT=$KEYBOARD/macro-download.out
say() { printf '\n[demo] %s\n' "$*"; }

cmake --build "$BUILD" --target qv-demo-macro-download qv-request
say "terminal $SERIAL logs in to gastrow (port $DEVICE_PORT) and waits for a macro download"
"$BUILD/testing/devices/qv-demo-macro-download" --port "$DEVICE_PORT" --serial "$SERIAL" \
  --records 5 --seconds 30 >"$OUT" 2>&1 &
device=$!
for _ in $(seq 1 100); do grep -q "logged in" "$OUT" 2>/dev/null && break; sleep 0.1; done

say "stavrik takes a \"359\" for $SERIAL; the terminal answers in packets; Tarnwell receives:"
rc=0
"$BUILD/testing/peers/qv-request" --port "${QV_STOMP_PORT:-61613}" --to TecladoVelmira --wait 30 \
  --expect Tarnwell:InformarListaDadosMacro ReceberComandos \
  '{"Comandos":[{"Codigo":9002,"CodigoUsuario":1,"IdentificadorComando":"359","IdentificadorDispositivo":"10","InformacaoAdicional":"Inicio=01/01/2026 00:00:00\r","NumeroSerie":"'"$SERIAL"'","Parametros":"TimeOut=00:02:00\rTotal=1\rE=\rA=\rT=1\rC=S\rV=p5\r"}]}' ||
  rc=$?
wait "$device" || true
say "what the terminal sent"
cat "$OUT"
say "stavrik's log of the download"
grep -h -E "AcumularMacros|ProcessarPacoteBaixaMacros|ProcessarBaixaMacros" \
  "$KEYBOARD"/Logs/Velmira/Teclado/logDMPrincipal_*.log | tail -n 8 || true
exit "$rc"
