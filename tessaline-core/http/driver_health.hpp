#pragma once
// The driver supervisor's health probe: one plain HTTP/1.1 exchange on the
// loopback address.

#include "driver/supervisor.hpp"

namespace tessaline::http {

// GET http://127.0.0.1:{port}/api/health, the whole exchange within 1.5 s and
// at most 1 MiB of body: the JSON document of a 2xx answer, else none.
HealthProbe driver_health_probe();

}  // namespace tessaline::http
