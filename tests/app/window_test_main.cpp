// Test runner of the dialog window tests: the toolkit is started once on the
// display the test command provides (a virtual X server), with an active
// event loop so the tests can pump events between their steps.
#include <gmock/gmock.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <cstdio>

#include "platform.h"

int main(int argc, char** argv) {
  plat::InitProcess();
  testing::InitGoogleMock(&argc, argv);
  wxApp::SetInstance(new wxApp);
  int wx_argc = 1;
  char* wx_argv[] = {argv[0], nullptr};
  if (!wxEntryStart(wx_argc, wx_argv)) {
    std::fprintf(stderr, "test_app_window: cannot open the display; run it through scripts/with-xvfb.sh\n");
    return 1;
  }
  int status = 1;
  {
    wxTheApp->CallOnInit();
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    status = RUN_ALL_TESTS();
  }
  wxEntryCleanup();
  return status;
}
