#pragma once

#include "client/presentation/cubit.h"

namespace nuvrel::app {

enum class ProductSection { connection = 0, account = 1, settings = 2 };

enum class ProductLoginPurpose { signInOnly = 0, account = 1, connect = 2 };

enum class ProductLoginResult { success = 0, cancelled = 1 };

// The section the product shell shows; starts at connection.
class ProductShellCubit final : public Cubit<ProductSection> {
 public:
  ProductShellCubit() : Cubit<ProductSection>(ProductSection::connection) {}
  // Publishes only a section that differs from the current one.
  void select(ProductSection section) { emit(section); }
};

}  // namespace nuvrel::app
