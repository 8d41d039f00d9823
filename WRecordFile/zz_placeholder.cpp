namespace wrecordfile { int placeholder_for_skeleton = 0; }
