#!/usr/bin/env bash
# scripts/check-layers over small trees: each case is one file with one include, on its own
# beside a few files every rule allows; the script must pass the allowed ones and name the
# file and line of each that breaks a rule. Then the repository itself.
# Usage: check_layers.sh SCRIPT
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

base=(app/TarvexDlg.h protocol/Frame.h protocol/DlgProtocolState.h remote/Access.h
  remote/ControlServer.h remote/CommandEngine.h platform/ProgramOptions.h platform/Win.h
  serial/SerialPort.h)

# expected exit | file | its one line
cases=(
  '0|serial/Connect.cpp|#include "app/TarvexDlg.h"'
  '0|serial/NetworkPortsWindow.cpp|#include "app/TarvexDlg.h"'
  '0|remote/DlgMqtt.cpp|#include "serial/SerialPort.h"'
  '0|remote/Presets.cpp|#include "app/TarvexDlg.h"'
  '0|ctl/tarvexctl.cpp|#include "remote/Access.h"'
  '0|ctl/tarvexctl.cpp|#include <QTcpSocket>'
  '0|sim/main.cpp|#include "protocol/Frame.h"'
  '0|sim/main.cpp|#include "platform/ProgramOptions.h"'
  '0|protocol/DlgReceive.cpp|#include "app/TarvexDlg.h"'
  '0|tests/test_x.cpp|#include "app/TarvexDlg.h"'
  '1|ctl/tarvexctl.cpp|#include "remote/ControlServer.h"'
  '1|ctl/tarvexctl.cpp|#include "platform/Win.h"'
  '1|sim/main.cpp|#include "protocol/DlgProtocolState.h"'
  '1|sim/main.cpp|#include <QTcpSocket>'
  '1|sim/Switcher.cpp|#include <QString>'
  '1|serial/Monitor.cpp|#include "app/TarvexDlg.h"'
  '1|serial/Monitor.cpp|#include "protocol/Frame.h"'
  '1|remote/MqttLink.cpp|#include "app/TarvexDlg.h"'
  '1|remote/MqttBridge.cpp|#include "app/TarvexDlg.h"'
  '1|remote/ControlServer.cpp|#include "app/TarvexDlg.h"'
  '1|remote/MqttLink.cpp|#include <app/TarvexDlg.h>'
  '1|protocol/Decode.cpp|#include "DlgProtocolState.h"'
  '1|protocol/Decode.cpp|#include "platform/Win.h"'
  '1|controls/Commands.cpp|#include "remote/CommandEngine.h"'
  '1|serial/PortList.cpp|#include <QPushButton>'
  '1|engine/Engine.cpp|#include "platform/Win.h"'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r want file line <<<"$c"
  tree=$work/tree
  rm -rf "$tree"
  for f in "${base[@]}" "$file"; do
    mkdir -p "$tree/$(dirname "$f")"
    : >"$tree/$f"
  done
  printf '%s\n' "$line" >"$tree/$file"
  out=$("$script" "$tree" 2>&1)
  rc=$?
  if [[ $rc != "$want" ]] || { [[ $want == 1 ]] && [[ $out != "$file:"[01]:* ]]; }; then
    echo "FAIL: $file with '$line': exit $rc, want $want; said: $out"
    failed=1
  fi
done

if ! out=$("$script" 2>&1); then
  echo "FAIL: the repository breaks its layers:"
  echo "$out"
  failed=1
fi
((failed == 0)) && echo "check-layers: ${#cases[@]} cases and the repository hold"
exit $failed
