-- Client devices seen by the node, one row per device of a site and node.
CREATE TABLE IF NOT EXISTS device (
  id INT NOT NULL AUTO_INCREMENT,
  mac VARCHAR(17) NULL,
  ip VARCHAR(64) NULL,
  site_id INT NULL,
  node_id INT NULL,
  PRIMARY KEY (id),
  KEY device_ip (ip, site_id, node_id),
  KEY device_mac (mac, site_id, node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tags of client devices per site and node; `data` is JSON text (for the tag
-- "static": the reserved "ip" and its "subnet" as network/prefix text).
CREATE TABLE IF NOT EXISTS device_tag (
  site_id INT NULL,
  node_id INT NULL,
  mac VARCHAR(17) NULL,
  tag VARCHAR(64) NULL,
  data TEXT NULL,
  KEY device_tag_node (tag, site_id, node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
