// Beast's HTTP messages, parser and serializer, for the proxy's own small servers and clients
// (the admin listener, the test Web server).
#pragma once

// GCC 12 with the sanitizers sees Beast's empty optional content length as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
