#!/bin/sh
# Re-applies the configuration of the certificate automation and restarts its service.
# Usage: sglReloadConfig.sh [-Config <path>]
set -eu

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
config=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    -Config|--Config|-C)
      [ "$#" -ge 2 ] || { echo "sglReloadConfig: -Config needs a value" >&2; exit 2; }
      config=$2
      shift 2
      ;;
    *)
      echo "sglReloadConfig: unexpected argument '$1'" >&2
      exit 2
      ;;
  esac
done

# Validate the configuration and print which files it governs; an invalid file stops here.
if [ -n "$config" ]; then
  "$here/nimbra-keystead" setup-config-based-permissions --config "$config"
else
  "$here/nimbra-keystead" setup-config-based-permissions
fi

# Restart the service when a service manager runs it, so that it writes every file again with
# the configured permissions.
unit=${KEYSTEAD_SGL_UNIT:-nimbra-keystead-sgl.service}
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ] &&
   systemctl list-unit-files "$unit" >/dev/null 2>&1 &&
   systemctl list-unit-files "$unit" | grep -q "^$unit"; then
  systemctl restart "$unit"
  echo "Restarted $unit"
else
  echo "No service manager runs $unit; start it with: $here/nimbra-keystead sgl start${config:+ --config $config}"
fi
