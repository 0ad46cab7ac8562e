// The mailbox routes (/api/pelko/db/messages/*, folders/*, drafts/*, attachments/*): browse, read,
// search, mark, move, trash and delete messages, the folders and their counts, drafts, and the
// attachments of a message. Each handler reads its parameters, makes one call into the mail
// layer and writes the reply; nothing changes when a request is refused. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_messages_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_get_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_search_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_set_read_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_set_star_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_move_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_trash_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_messages_delete_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_folders_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_folders_counts_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_drafts_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_drafts_create_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_drafts_update_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_attachments_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_attachments_get_handler(const HttpRequest& req, HttpResponse& resp, void*);
