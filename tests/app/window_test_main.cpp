// Test runner of the dialog window tests: the toolkit is started once on the
// display the test command provides (a virtual X server), with an active
// event loop so the tests can pump events between their steps.
#include <gmock/gmock.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include "platform.h"
#include "upgrade_window.h"

int main(int argc, char** argv) {
  plat::InitProcess();
  testing::InitGoogleMock(&argc, argv);
  if (!StartWindowToolkit("test_app_window", nullptr)) return 1;
  int status = 1;
  {
    wxEventLoop loop;
    wxEventLoopActivator active(&loop);
    status = RUN_ALL_TESTS();
  }
  StopWindowToolkit();
  return status;
}
