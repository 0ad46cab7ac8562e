// The members of a directory user in a reply, shared by the endpoints that read the directory
// servers and those that read the local replica. Stateless; handler thread.
#pragma once
#include "base/json_writer.h"
#include "directory/drd_commands.h"

// "denomination" through "description" of `u`, into an object the caller has opened; the
// description is base64url of its bytes up to the first zero byte.
void add_drd_user_members(JsonBuilder& json, const DrdUser& u);
