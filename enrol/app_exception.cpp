// An exception that leaves a handler, shown in an error box.
#include "enrol/app_exception.h"

#include "enrol/yrnTaskDialog.h"
#include "platform/os/eabort.h"

#include <stdexcept>

void HandleException(const std::exception_ptr& error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        // Already reported by whoever aborted.
    } catch (const std::exception& e) {
        ShowTaskMessage("", "", e.what(), Buttons(cbOK), tiError, k_id_none);
    } catch (...) {
        ShowTaskMessage("", "", "Unknown exception", Buttons(cbOK), tiError, k_id_none);
    }
}
