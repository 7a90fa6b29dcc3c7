// The test window_push_undeclared_name_fails_to_compile compiles this and expects it to fail on
// the misspelt push name below, and only there: the declared one beside it compiles.
#include "lib/rpc/push.h"

int main() {
  tessor::rpc::Message fine = tessor::rpc::push("upload.uploaded");
  tessor::rpc::Message misspelt = tessor::rpc::push("upload.uplaoded");
  return fine.Cmd.size() == misspelt.Cmd.size() ? 0 : 1;
}
