namespace winlayer { int placeholder_for_skeleton = 0; }
