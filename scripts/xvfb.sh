# Sourced: start_xvfb starts Xvfb on the first free display from :90, exports DISPLAY and sets
# XVFB_PID; stop it with: kill "$XVFB_PID".
start_xvfb() {
  local display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$display"
  local _
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && return 0; sleep 0.05; done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}
