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
