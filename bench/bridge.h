#pragma once

#include "bench/cli.h"

namespace bench {

// dravion bridge between simulated readers in this process and Debian's broker, beside the
// baseline a user would script first (one `dravion events --format jsonl | mosquitto_pub -l`
// per reader): events per second from 50 readers to a subscriber, the p99 delay at 10,000
// events per second, the bridge's memory at 50 and at 500 readers, and the events lost across
// a restart of the broker. `quick`: small counts, to check that it runs.
QList<CliRow> measureBridge(const QString& dravionProgram, bool quick);

} // namespace bench
