#pragma once

#include "platform/app.h"

namespace platform {

// Native open (files or a folder) and save dialogs. Both answer when the user
// closes the dialog: the chosen path (a list with `multiple`), or null.
//   open {options: {title?, directory?, multiple?, defaultPath?, filters?: [{name, extensions}]}}
//   save {options: {title?, defaultPath?, filters?}}
Service dialog_service();

}  // namespace platform
