# bash completion for quenra-cli: its subcommands, their options, the fixed values of --mode and
# --format, and file names for clips, profiles and outputs. Kept in step with the --help of each
# subcommand by tests/cli/completion_test.cpp.

_quenra_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="probe frame make-test-clip denoise motion noise compare hotpixels preview raw-to-dng help"
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --threads) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  COMPREPLY=()
  if [[ $prev == --threads ]]; then
    return
  fi
  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "-h --help --version -v --verbose --threads $commands" -- "$cur")
    return
  fi

  local filters="--sigma --spatial --noise --dark-frame --no-auto-hot-pixels --hot-pixels --iso --cnn"
  local options=""
  case $command in
    frame | motion | help) ;;
    probe) options="--json" ;;
    make-test-clip) options="--frames --width --height --bits --pan --black --gain --read --movie --scene --fade --seed" ;;
    denoise) options="--window --mode $filters --strength --format --start --end --motion -y --overwrite -n --no-overwrite --dng-compression --skip-bad-frames" ;;
    noise) options="--patch --frame" ;;
    compare) options="--png --png-frame" ;;
    hotpixels) options="--iso" ;;
    preview) options="--window --mode $filters --strength --png" ;;
    raw-to-dng) options="--width --height --black --neutral --white" ;;
    *) return ;;
  esac

  # The value of the option before the cursor: a fixed set, a file, or a number (nothing offered).
  case $prev in
    --mode)
      mapfile -t COMPREPLY < <(compgen -W "hq bl nlm" -- "$cur")
      return
      ;;
    --format)
      mapfile -t COMPREPLY < <(compgen -W "auto same prores dng braw cineform" -- "$cur")
      return
      ;;
    --bits)
      mapfile -t COMPREPLY < <(compgen -W "12 14" -- "$cur")
      return
      ;;
    --dng-compression)
      mapfile -t COMPREPLY < <(compgen -W "none ljpeg" -- "$cur")
      return
      ;;
    --scene)
      mapfile -t COMPREPLY < <(compgen -W "landscape detailed" -- "$cur")
      return
      ;;
    --dark-frame | --hot-pixels | --png) ;;
    --window | --sigma | --spatial | --noise | --iso | --strength | --start | --end | --motion | --frames | \
      --width | --height | --pan | --black | --gain | --read | --fade | --seed | --patch | --frame | \
      --png-frame | --neutral)
      return
      ;;
    *)
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "-h --help $options" -- "$cur")
        return
      fi
      ;;
  esac
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _quenra_cli quenra-cli
