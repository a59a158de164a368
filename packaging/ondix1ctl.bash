# bash completion for ondix1ctl
_ondix1ctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cword=$COMP_CWORD
  local words=("${COMP_WORDS[@]}")
  local commands="list info get set sweep calibrate scpi serve"
  local global="--device --json --timeout --verbose --force --calibration --help --version"
  case $prev in
    -d|--device)
      local paths
      paths=$(ondix1ctl --json list 2>/dev/null | grep -o '"path":"[^"]*"' | cut -d'"' -f4)
      COMPREPLY=($(compgen -W "$paths" -- "$cur"))
      return ;;
    --csv|--list|--calibration) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --timeout|--dwell|--count|--points|--step|--listen|--allow|--raw-port|--ppm|--measured) return ;;
  esac
  local command= w
  for w in "${words[@]:1:cword-1}"; do
    [[ " $commands " == *" $w "* ]] && command=$w
  done
  case $command in
    "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")) ;;
    set) COMPREPLY=($(compgen -W "--no-store $global" -- "$cur")) ;;
    sweep) COMPREPLY=($(compgen -W "--step --points --log --list --dwell --count --forever --stay --csv $global" -- "$cur")) ;;
    calibrate) COMPREPLY=($(compgen -W "--ppm --measured --clear --show $global" -- "$cur")) ;;
    serve) COMPREPLY=($(compgen -W "--listen --raw-port --allow --allow-calibration --idle-timeout --no-vxi11 --vxi11-port --no-hislip --hislip-port --no-web --web-port --web-host $global" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "$global" -- "$cur")) ;;
  esac
}
complete -F _ondix1ctl ondix1ctl
