#!/usr/bin/env bash
# The bash shell binary of qel: reads the channel records that the daemon types into
# this terminal, one per line ("<tag> <EVENT ...>...</EVENT>"), checks each record's
# link tag against this instance's link token and acts on it:
#
#   shell_command op=run  {"cmd": "..."}  runs the command line
#   shell_command op=cd   {"dir": "..."}  changes directory
#   shell_text                            prints the text
#   shell_close                           ends the shell
#
# Anything else is ignored. A record whose tag does not verify is refused. At start it
# binds itself online with `qel api bind-shell` (qel must be on PATH).
#
# Usage: qel-shell.sh <instance directory>
set -u
# "&" in a replacement is literal text here, not the matched text.
shopt -u patsub_replacement 2>/dev/null || true

perch_dir=${1:?usage: qel-shell.sh <instance directory>}
token=$(<"$perch_dir/link.token") || { echo "qel-shell: no link token in $perch_dir" >&2; exit 1; }
token=${token//[[:space:]]/}

# Raw input: no echo, no line editing or signals, CR kept as CR, so that a record
# arrives byte for byte and is never cut at the terminal's line limit.
if [[ -t 0 ]]; then
  stty -echo -icanon -isig -iexten -ixon -icrnl -inlcr -igncr min 1 time 0 2>/dev/null
fi

# Online: bind by the link token. "@FILE" hands qel the token file, so the token never
# stands in an argument list, where every local user could read it.
if qel_bin=$(command -v qel); then
  "$qel_bin" api bind-shell --link "@$perch_dir/link.token" </dev/null ||
    echo "qel-shell: bind-shell failed; this shell stays offline" >&2
else
  echo "qel-shell: qel is not on PATH; this shell stays offline" >&2
fi

hex_to_escapes() {  # "4a0b" -> "\x4a\x0b"
  local hex=$1 out="" i
  for ((i = 0; i < ${#hex}; i += 2)); do out+="\\x${hex:i:2}"; done
  printf '%s' "$out"
}

pad_key() {  # key hex, pad byte -> hex of the 64-byte padded key xor pad
  local key=$1 pad=$2 out="" i b
  for ((i = 0; i < 128; i += 2)); do
    b=${key:i:2}
    [[ -z $b ]] && b=00
    printf -v b '%02x' $((0x$b ^ pad))
    out+=$b
  done
  printf '%s' "$out"
}

# HMAC-SHA-256 (RFC 2104) with sha256sum only, so no key ever appears in an argv.
link_key=$(printf '%s' "$token" | sha256sum | cut -c1-64)
ipad=$(hex_to_escapes "$(pad_key "$link_key" 0x36)")
opad=$(hex_to_escapes "$(pad_key "$link_key" 0x5c)")

hmac() {  # message -> lower-case hex
  local inner
  # shellcheck disable=SC2059
  inner=$({ printf "$ipad"; printf '%s' "$1"; } | sha256sum | cut -c1-64)
  # shellcheck disable=SC2059
  { printf "$opad"; printf "$(hex_to_escapes "$inner")"; } | sha256sum | cut -c1-64
}

unescape_xml() {
  local s=$1
  s=${s//<br>/$'\n'}
  s=${s//&lt;/<}
  s=${s//&gt;/>}
  s=${s//&quot;/\"}
  s=${s//&amp;/"&"}
  printf '%s' "$s"
}

# The value of "key" in a flat JSON object of strings (the argument object of a
# shell_command record).
json_field() {
  local json=$1 key=$2 rest out="" c hex
  [[ $json == *"\"$key\":\""* ]] || return 1
  rest=${json#*\"$key\":\"}
  while [[ -n $rest ]]; do
    c=${rest:0:1}
    if [[ $c == '"' ]]; then
      printf '%s' "$out"
      return 0
    elif [[ $c == '\' ]]; then
      c=${rest:1:1}
      case $c in
        n) out+=$'\n' ;;
        t) out+=$'\t' ;;
        r) out+=$'\r' ;;
        b) out+=$'\b' ;;
        f) out+=$'\f' ;;
        u) hex=${rest:2:4}; printf -v c "\\u$hex"; out+=$c; rest=${rest:4} ;;
        *) out+=$c ;;
      esac
      rest=${rest:2}
    else
      out+=$c
      rest=${rest:1}
    fi
  done
  return 1
}

attr() {  # record, name -> value of the attribute
  local rec=$1 name=$2 head
  head=${rec%%>*}
  [[ $head == *" $name=\""* ]] || return 1
  head=${head#*" $name=\""}
  unescape_xml "${head%%\"*}"
}

body_of() {
  local rec=$1
  rec=${rec#*>}
  unescape_xml "${rec%</EVENT>}"
}

while IFS= read -r line; do
  line=${line%$'\r'}
  [[ -z $line ]] && continue
  tag=${line%% *}
  record=${line#* }
  if [[ $tag == "$line" || ${#tag} -ne 64 || "$(hmac "$record")" != "${tag,,}" ]]; then
    echo "qel-shell: refused a record whose link tag does not verify" >&2
    continue
  fi
  [[ $record == '<EVENT type="'* ]] || continue
  type=$(attr "$record" type) || continue
  case $type in
    shell_command)
      op=$(attr "$record" op) || continue
      args=$(body_of "$record")
      case $op in
        run)
          cmd=$(json_field "$args" cmd) || continue
          # Commands read nothing from this terminal: it carries the records.
          eval "$cmd" </dev/null
          ;;
        cd)
          dir=$(json_field "$args" dir) || dir=$HOME
          cd -- "$dir" || true
          ;;
      esac
      ;;
    shell_text)
      body_of "$record"
      echo
      ;;
    shell_close)
      exit 0
      ;;
  esac
done
