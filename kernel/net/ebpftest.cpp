#include "kernel/net/ebpftest.hpp"

namespace ebpftest {

void selftest(Kd) {}
void bench(Kd) {}
void load_drop_icmp(Kd) {}
void drop_probe(Kd) {}

}  // namespace ebpftest
