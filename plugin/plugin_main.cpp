// The product plug-in module. Its nodes register themselves through the
// static Op::Description of each node library linked into it whole; the
// module itself holds no code of its own.
namespace corvanta_plugin {
// Marks the module as ours when inspected with nm.
extern "C" __attribute__((visibility("default"))) const char* corvanta_plugin_name() {
  return "corvanta";
}
}  // namespace corvanta_plugin
