# Starts a whole node inside tools/sandbox, for tools/demo and the
# cloud-link benchmark (sourced, not run): Redis and MariaDB, the Kafka mock
# cluster, the node's settings under /etc/vesk and its credential document,
# then the transmitter, the task worker, the receiver and the periodic
# scheduler when it is built. Everything it starts is stopped when the
# sourcing script exits.
#
#   start_node TASK_MODULES WORKERS   sets $bootstrap, $topic, $schema, $node, $work
#
# Needs $project; takes the build folder from VESK_BUILD_DIR and the log level
# of the node's log settings from NODE_LOG_LEVEL (default info). The mock
# cluster answers a fetch only when its wait is over, however soon a record
# arrives, so the consumer's fetch wait is short.

build=${VESK_BUILD_DIR:-$project/build}
bin=$build/bin
tool=$build/tests/vesk-demo
node=34
topic=main.node_$node
schema=/etc/vesk/event.avsc

if [ -z "${VESK_SANDBOX:-}" ]; then
  echo "run me inside tools/sandbox" >&2
  exit 2
fi

work=$(mktemp -d /tmp/vesk-demo.XXXXXX)
started=()
servers_up=0

stop_all() {
  local status=$?
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    kill -TERM "${started[i]}" 2>/dev/null || true
    wait "${started[i]}" 2>/dev/null || true
  done
  [ "$servers_up" = 1 ] && "$project/tools/test-servers" stop >/dev/null 2>&1
  if [ "$status" != 0 ]; then
    echo "node: failed; the node's own output follows" >&2
    tail -n 20 "$work"/*.out >&2 || true
  fi
  exit "$status"
}
trap stop_all EXIT

# Runs a program in the background with its output in $work/<name>.out.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  started+=($!)
}

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "node: gave up waiting for: $1" >&2
      return 1
    fi
    sleep 0.1
  done
}

start_node() {
  echo "== servers"
  "$project/tools/test-servers" start
  servers_up=1

  start kafka "$tool" mock "$topic"
  wait_for "[ -s '$work/kafka.out' ]" 10
  bootstrap=$(head -n 1 "$work/kafka.out")
  echo "Kafka mock cluster at $bootstrap, topic $topic"

  echo "== node $node: settings and credential"
  mkdir -p /etc/vesk
  cp "$project/schema/event.avsc" "$schema"
  cat >/etc/vesk/kafka_settings.json <<EOF
{"consumer": {"config": {"bootstrap.servers": "$bootstrap", "auto.offset.reset": "earliest", "log_level": 2,
                         "fetch.wait.max.ms": 10},
              "topic": "set-by-the-node"},
 "producer": {"config": {"bootstrap.servers": "$bootstrap", "linger.ms": 1, "log_level": 2},
              "topic": "set-by-the-node"}}
EOF
  echo '{"client_id": "demo-node", "client_secret": "demo-secret"}' >/etc/vesk/cloud_registration.json
  echo "{\"log_level\": \"${NODE_LOG_LEVEL:-info}\"}" >/etc/vesk/log_settings.json
  "$tool" provision "$node" 2 1

  echo "== node $node: receiver, worker, scheduler, transmitter"
  start transmitter "$bin/vesk-transmitter"
  start worker "$bin/vesk-taskhub" worker --imports "$1" -l info -c "$2" --max-concurrency "$2"
  worker_pid=${started[-1]}
  start receiver "$bin/vesk-receiver"
  start scheduler "$bin/vesk-taskhub" beat
  # A worker with the routing tasks prints no ready line here: it counts as
  # ready once it has run for a while (what is sent meanwhile waits in its
  # queue).
  if ! wait_for "grep -q ' ready\.' '$work/worker.out'" 5 2>/dev/null; then
    if ! kill -0 "$worker_pid" 2>/dev/null; then
      echo "node: the task worker ended" >&2
      return 1
    fi
    sleep 2
  fi
  # redis-cli as the agent, its password in the environment (not in ps).
  wait_for "[ \"\$(REDISCLI_AUTH=\$(head -n 1 /etc/vesk-redis/agent.password) redis-cli --no-auth-warning --user vesk PUBSUB NUMSUB event_responses | tail -n 1)\" = 1 ]" 15
  sleep 0.5
  if ! kill -0 "${started[-1]}" 2>/dev/null; then
    echo "scheduler: $(tail -n 1 "$work/scheduler.out")"
  fi
}
