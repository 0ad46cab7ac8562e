/*
 * Maps each HTTP API path to the handler that serves it, using one constant table of rows. Each
 * row holds a path, a handler, and a flag that is true only on the object transfer rows. The table
 * is private to this file. Other code reaches it through api_route_rows and api_route_row_count,
 * which hand out the first row and the row count, or through api_routes_register, which passes
 * both to routes_register_table for a given server. Several rows name the same handler, so
 * removing one path does not remove its function, and changing a shared handler changes every path
 * that names it. Rows whose operation has no handler point to route_not_implemented.
 */
#include "api/route_table.h"

#include "api/beacon_endpoints.h"
#include "api/coin_endpoints.h"
#include "api/consolidate_endpoints.h"
#include "api/deposit_endpoints.h"
#include "api/drd_endpoints.h"
#include "api/drd_local_endpoints.h"
#include "api/health_endpoints.h"
#include "api/kovra_endpoints.h"
#include "api/locker_endpoints.h"
#include "api/mail_contact_endpoints.h"
#include "api/mail_identity_endpoints.h"
#include "api/mail_notification_endpoints.h"
#include "api/mail_payment_endpoints.h"
#include "api/payment_claim_endpoint.h"
#include "api/mailbox_endpoints.h"
#include "api/message_upload_endpoints.h"
#include "api/locker_pool_endpoints.h"
#include "api/tell_endpoints.h"
#include "api/object_transfer_endpoints.h"
#include "api/openapi_endpoint.h"
#include "api/receive_endpoints.h"
#include "api/send_receipt_endpoints.h"
#include "api/task_endpoint.h"
#include "api/transaction_endpoints.h"
#include "api/upgrade_endpoints.h"
#include "api/vault_endpoints.h"
#include "api/wallet_endpoints.h"

namespace {

// Each row is a path, the function that handles it and the flag, filled in by brace initialization
// in the order of RouteRow's members. The compiler sets the array's length from the rows listed,
// so adding or deleting a row needs no change elsewhere, because the count function derives the
// new length. Rows sit in the order they are written, and that order is what registration
// receives. The group comments only sort rows by subject, and nothing reads them. A new path is
// added by writing a row here and including the header that declares its handler.
const RouteRow kRows[] = {
    // Echo, version and count
    {"/api/kovra/echo", kovra_echo_handler, false},
    {"/api/kovra/version", kovra_version_handler, false},
    {"/api/kovra/count", kovra_count_handler, false},
    // Health checks
    {"/api/health/encryption-repair", health_encryption_repair_handler, false},
    {"/api/health/fix", health_fix_handler, false},
    {"/api/health/authenticate", health_authenticate_handler, false},
    {"/api/health/find", health_find_handler, false},
    {"/api/health/check", health_check_handler, false},
    {"/api/health/run", health_check_handler, false},  // alias of /api/health/check
    {"/api/debug/test-fix-command", debug_test_fix_command_handler, false},
    // Wallets
    {"/api/wallets/balance", wallet_balance_handler, false},
    {"/api/wallets/list", wallet_list_handler, false},
    {"/api/wallets/show-coins", wallet_show_coins_handler, false},
    {"/api/wallets/create", wallet_create_handler, false},
    {"/api/wallets/transactions", wallet_transactions_handler, false},
    {"/api/wallets/receipts", wallet_receipts_handler, false},
    {"/api/wallets/rename", wallet_rename_handler, false},
    {"/api/wallets/delete", wallet_delete_handler, false},
    {"/api/wallets/coin-details", wallet_coin_details_handler, false},
    {"/api/wallets/register", wallet_register_handler, false},
    // Consolidate and backup
    {"/api/wallets/consolidate", wallet_consolidate_handler, false},
    {"/api/wallets/backup", wallet_backup_handler, false},
    // Legacy upgrade
    {"/api/wallets/complete-conversion", complete_conversion_handler, false},
    {"/api/transactions/upgrade-zbv1", upgrade_zbv1_handler, false},
    {"/api/transactions/upgrade-zbv2", upgrade_zbv2_handler, false},
    // Deposit
    {"/api/coins/import", coins_import_handler, false},
    {"/api/recovery/status", recovery_status_handler, false},
    {"/api/transactions/deposit", deposit_handler, false},
    // Make change and join
    {"/api/coins/break", coins_break_handler, false},
    {"/api/coins/join", coins_join_handler, false},
    {"/api/coins/prepare-change", coins_prepare_change_handler, false},
    // Task registry
    {"/api/system/tasks", system_tasks_handler, false},
    // Password session and bulk encryption
    {"/api/system/load-password", system_load_password_handler, false},
    {"/api/system/encryption-status", system_encryption_status_handler, false},
    {"/api/system/encrypt_existing_files", system_encrypt_existing_handler, false},
    {"/api/system/decrypt_existing_files", system_decrypt_existing_handler, false},
    {"/api/system/copy_undecryptable", system_copy_undecryptable_handler, false},
    // Shutdown (context: the HttpServer)
    {"/api/system/shutdown", http_shutdown_handler, false},
    // Transfer and export
    {"/api/transactions/transfer", transactions_transfer_handler, false},
    {"/api/transactions/export", transactions_export_handler, false},
    {"/api/transactions/export-locations", transactions_export_locations_handler, false},
    // Lockers
    {"/api/locker/upload", locker_upload_handler, false},
    {"/api/transactions/locker/upload", locker_upload_handler, false},  // alias of /api/locker/upload
    {"/api/locker/peek", locker_peek_handler, false},
    {"/api/transactions/locker/peek", locker_peek_handler, false},  // alias of /api/locker/peek
    {"/api/locker/download", locker_download_handler, false},
    {"/api/transactions/locker/download", locker_download_handler, false},  // alias of /api/locker/download
    {"/api/locker/put", locker_upload_handler, false},
    {"/api/locker/put-one-coin", locker_upload_handler, false},  // alias of /api/locker/put
    {"/api/transactions/locker/put", locker_upload_handler, false},  // alias of /api/locker/put
    {"/api/transactions/locker/put-one-coin", locker_upload_handler, false},  // alias of /api/locker/put
    {"/api/locker/put-no-sum", locker_put_no_sum_handler, false},
    {"/api/transactions/locker/put-no-sum", locker_put_no_sum_handler, false},  // alias of /api/locker/put-no-sum
    // Directory
    {"/api/drd/user/post", drd_user_post_handler, false},
    {"/api/drd/user/get", drd_user_get_handler, false},
    {"/api/drd/user/search", drd_user_search_handler, false},
    {"/api/drd/user/delete", drd_user_delete_handler, false},
    {"/api/drd/list/set", drd_list_set_handler, false},
    {"/api/drd/list/remove", drd_list_remove_handler, false},
    {"/api/drd/list/get", drd_list_get_handler, false},
    {"/api/drd/local/search", drd_local_search_handler, false},
    {"/api/drd/local/sync", drd_local_sync_handler, false},
    {"/api/drd/local/status", drd_local_status_handler, false},
    {"/api/drd/server/post", drd_server_post_handler, false},
    {"/api/drd/server/get", drd_server_get_handler, false},
    {"/api/drd/server/withdraw", drd_server_withdraw_handler, false},
    // Mail database
    {"/api/pelko/db/messages/list", pelko_messages_list_handler, false},
    {"/api/pelko/db/messages/get", pelko_messages_get_handler, false},
    {"/api/pelko/db/messages/search", pelko_messages_search_handler, false},
    {"/api/pelko/db/messages/trash", pelko_messages_trash_handler, false},
    {"/api/pelko/db/messages/delete", pelko_messages_delete_handler, false},
    {"/api/pelko/db/messages/move", pelko_messages_move_handler, false},
    {"/api/pelko/db/messages/set-star", pelko_messages_set_star_handler, false},
    {"/api/pelko/db/messages/set-read", pelko_messages_set_read_handler, false},
    {"/api/pelko/db/folders/list", pelko_folders_list_handler, false},
    {"/api/pelko/db/folders/counts", pelko_folders_counts_handler, false},
    {"/api/pelko/db/contacts/list", pelko_contacts_list_handler, false},
    {"/api/pelko/db/contacts/create", pelko_contacts_create_handler, false},
    {"/api/pelko/db/contacts/delete", pelko_contacts_delete_handler, false},
    {"/api/pelko/db/contacts/list-popular", pelko_contacts_popular_handler, false},
    {"/api/pelko/db/contacts/favorite", pelko_contacts_favorite_handler, false},
    {"/api/pelko/db/drafts/list", pelko_drafts_list_handler, false},
    {"/api/pelko/db/drafts/create", pelko_drafts_create_handler, false},
    {"/api/pelko/db/drafts/update", pelko_drafts_update_handler, false},
    {"/api/pelko/db/attachments/list", pelko_attachments_list_handler, false},
    {"/api/pelko/db/attachments/get", pelko_attachments_get_handler, false},
    {"/api/pelko/db/tells/list-pending", pelko_tells_list_pending_handler, false},
    {"/api/pelko/db/tells/retry", pelko_tells_retry_handler, false},
    {"/api/pelko/db/tells/clear-sent", pelko_tells_clear_sent_handler, false},
    {"/api/pelko/db/notifications/list", pelko_notifications_list_handler, false},
    {"/api/pelko/db/notifications/dismiss", pelko_notifications_dismiss_handler, false},
    {"/api/pelko/db/reports/sent-payments", pelko_sent_payments_report_handler, false},
    // Mail payments and locker pool
    {"/api/pelko/db/payments/get", pelko_payments_get_handler, false},
    {"/api/pelko/db/payments/mark-refunded", pelko_payments_mark_refunded_handler, false},
    {"/api/pelko/db/payments/list", pelko_payments_list_handler, false},
    {"/api/pelko/subscribe", route_not_implemented, false},
    {"/api/pelko/local/inbox-fee", pelko_inbox_fee_handler, false},
    {"/api/pelko/inbox-fee", pelko_inbox_fee_handler, false},  // alias of /api/pelko/local/inbox-fee
    {"/api/pelko/local/locker-pool/status", pelko_locker_pool_status_handler, false},
    {"/api/pelko/kovra/locker-pool/replenish", pelko_locker_pool_status_handler, false},  // alias of /api/pelko/local/locker-pool/status
    {"/api/pelko/local/can-send", pelko_can_send_handler, false},
    {"/api/pelko/local/locker-funding", pelko_locker_funding_handler, false},
    {"/api/pelko/kovra/payments/claim", pelko_payments_claim_handler, false},
    {"/api/pelko/kovra/payments/send", pelko_payments_send_handler, false},
    // Mail identity and addresses
    {"/api/pelko/local/identity/whoami", pelko_identity_whoami_handler, false},
    {"/api/pelko/local/identity/get", pelko_identity_get_handler, false},
    {"/api/pelko/local/identity/provision-status", pelko_identity_provision_status_handler, false},
    {"/api/pelko/local/identity/provision-from-default", pelko_identity_provision_handler, false},
    {"/api/pelko/local/identity/exists", pelko_identity_exists_handler, false},
    {"/api/pelko/local/address/from-sn", pelko_address_from_sn_handler, false},
    {"/api/pelko/local/util/base32-encode", pelko_base32_handler, false},
    {"/api/pelko/local/util/base32-decode", pelko_base32_handler, false},  // alias of /api/pelko/local/util/base32-encode
    {"/api/pelko/kovra/identity/heal", pelko_identity_heal_handler, false},
    {"/api/pelko/kovra/locker/import-credentials", pelko_import_credentials_handler, false},
    // Mail beacon and status
    {"/api/pelko/local/status", pelko_local_status_handler, false},
    {"/api/pelko/net/beacon/peek", pelko_beacon_peek_handler, false},
    {"/api/pelko/net/beacon/ping", pelko_beacon_ping_handler, false},
    {"/api/pelko/local/beacon/control", pelko_beacon_control_handler, false},
    {"/api/pelko/net/messages/download", pelko_messages_download_handler, false},
    // Mail upload and tell
    {"/api/pelko/net/messages/upload", pelko_messages_upload_handler, false},
    {"/api/pelko/net/messages/tell", pelko_messages_tell_handler, false},
    {"/api/pelko/net/messages/upload_and_tell", pelko_messages_upload_and_tell_handler, false},
    // Object transfers (session token required)
    {"/api/pelko/net/objects/capabilities", pelko_objects_capabilities_handler, true},
    {"/api/pelko/net/objects/upload", pelko_objects_upload_handler, true},
    {"/api/pelko/net/objects/download", pelko_objects_download_handler, true},
    {"/api/pelko/net/objects/delete", pelko_objects_delete_handler, true},
    {"/api/pelko/net/object-transfers/status", pelko_object_transfers_status_handler, true},
    {"/api/pelko/net/object-transfers/resume", pelko_object_transfers_resume_handler, true},
    {"/api/pelko/net/object-transfers/cancel", pelko_object_transfers_cancel_handler, true},
    // Send receipts
    {"/api/pelko/receipts", pelko_receipts_handler, false},
    // The description of every route
    {"/api/openapi.json", openapi_json_handler, false},
    // Peripheral tools
    {"/api/program/echo", http_program_echo_handler, false},
    {"/api/system/disclaimer", route_not_implemented, false},
    {"/api/system/config/usb", route_not_implemented, false},
    {"/api/system/config/mobile", route_not_implemented, false},
    {"/api/system/theme", route_not_implemented, false},
    {"/api/system/dropdown", route_not_implemented, false},
    {"/api/system/version-check", route_not_implemented, false},
    {"/api/system/update/download", route_not_implemented, false},
    {"/api/system/update/apply", route_not_implemented, false},
    {"/api/rke/status", route_not_implemented, false},
    {"/api/rke/discover", route_not_implemented, false},
    {"/api/rke/session", route_not_implemented, false},
    {"/api/kovra/identity/status", route_not_implemented, false},
    {"/api/kovra/keys/provision", route_not_implemented, false},
    {"/api/system/public-ip", route_not_implemented, false},
    {"/api/kovra/keys/rekey", route_not_implemented, false},
    {"/api/tools/support-zip", route_not_implemented, false},
    {"/oauth/authorize", route_not_implemented, false},
    {"/oauth/token", route_not_implemented, false},
    {"/oauth/uersinfo", route_not_implemented, false},
    {"/api/debug/loopback-test", route_not_implemented, false},
};

}  // namespace

// Returns the address of the first row. The array has static storage duration and constant rows,
// so the pointer stays valid for the life of the program. The table has no end-marker row, so a
// caller must bound its loop with api_route_row_count rather than scanning for a null path or
// handler. Reading past that count reads beyond the array.
const RouteRow* api_route_rows() { return kRows; }
// Divides the array's total size in bytes by the size of one row, which gives the element count at
// compile time whatever padding RouteRow has. For example, ten rows of 24 bytes make a 240-byte
// array, and 240 / 24 = 10. Because it reads kRows directly, the result follows any row added or
// removed above. api_routes_register uses this same function, so the count it passes matches the
// table.
size_t api_route_row_count() { return sizeof kRows / sizeof kRows[0]; }

// Hands the server the whole table and its length in one call, and returns routes_register_table's
// result unchanged. The meaning of that number, such as what a value below the row count signals,
// is whatever routes_register_table reports. The function keeps no state of its own, so calling it
// twice passes the same rows twice, and the effect of registering the same paths again depends on
// routes_register_table.
int api_routes_register(HttpServer& server) { return routes_register_table(server, kRows, api_route_row_count()); }
