// The mirror's app-side screen model, shared so the session tests judge what an app would show.
#include "mirror/mirror_test_util.cpp"
