# Sourced by the other scripts: puts the Go and Node.js toolchains that
# scripts/setup.sh installed (when the machine's were missing or too old) in
# front of PATH. Without them the machine's own are used.
velnor_toolchains=${VELNOR_TOOLCHAINS:-${XDG_CACHE_HOME:-$HOME/.cache}/velnor-toolchains}
for velnor_bin in "$velnor_toolchains/go/bin" "$velnor_toolchains/node/node_modules/.bin"; do
  case ":$PATH:" in
    *":$velnor_bin:"*) ;;
    *) [ -d "$velnor_bin" ] && PATH="$velnor_bin:$PATH" ;;
  esac
done
export PATH VELNOR_TOOLCHAINS=$velnor_toolchains
unset velnor_bin
