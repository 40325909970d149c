// W3C trace context of the client's spans.
//
// The span facility belongs to the common library, so that the transport
// opens its spans with the same type; the client uses it under its own
// namespace. The client opens a few root spans of its own (each endpoint
// refresh after the first) and sends the traceparent of the current span
// with its requests to the servers. See common/tracing/span.h for the
// current span and coroutines.
#pragma once

#include "common/tracing/span.h"

namespace tamsel_client::tracing {

using kelvane_common::tracing::ActiveSpan;
using kelvane_common::tracing::current_span;
using kelvane_common::tracing::current_traceparent;
using kelvane_common::tracing::ScopedCurrentSpan;
using kelvane_common::tracing::Span;
using kelvane_common::tracing::SpanCapture;

}  // namespace tamsel_client::tracing
