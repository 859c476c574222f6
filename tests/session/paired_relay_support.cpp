// The link's loopback relay and scripted app, shared so the session runs over a real relay.
#include "link/support/loopback_relay.cpp"
#include "link/support/relay_test_util.cpp"
#include "link/support/scripted_app.cpp"
