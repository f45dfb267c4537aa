#include "desktop_app.hpp"

int main() {
  ostrevo::run();
}
