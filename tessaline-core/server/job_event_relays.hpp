#pragma once
// How the job events reach the apps in native mode: a queue the job-events
// task writes and a task that posts each event to the machine service, which
// emits it to every connected app.

#include "native/service/service_handle.hpp"
#include "runtime/channel.hpp"
#include "state/app_state.hpp"

#include <memory>

#include <tessaline/json/value.hpp>

#include <boost/asio/any_io_executor.hpp>

namespace tessaline {

// The queue's writing end; its task ends once every writer has gone and the
// queue is empty.
QueueSender<json::Value> spawn_service_job_event_relay(const boost::asio::any_io_executor& executor,
                                                       native::ServiceHandle service);

// Driver mode: each job event is offered to the driver, which tells its apps.
QueueSender<json::Value> spawn_job_event_relay(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<MachineEventBus> bus);

}  // namespace tessaline
