// An app-indicator library whose indicator cannot be made, standing in for a desktop where
// the tray icon fails although a tray host is there.

extern "C" {

void* app_indicator_new_with_path(const char*, const char*, int, const char*) { return nullptr; }
void app_indicator_set_status(void*, int) {}
void app_indicator_set_menu(void*, void*) {}

}
