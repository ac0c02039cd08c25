-- Interfaces of the node: bridges, VLANs, uplinks and tunnels share the table.
CREATE TABLE IF NOT EXISTS network_interfaces (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(64) NOT NULL,
  type VARCHAR(32) NOT NULL,
  ip VARCHAR(64) NULL,
  network VARCHAR(64) NULL,
  data TEXT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- VPN servers of the node.
CREATE TABLE IF NOT EXISTS vpn (
  id INT NOT NULL AUTO_INCREMENT,
  interface_name VARCHAR(64) NOT NULL,
  ip VARCHAR(64) NULL,
  network VARCHAR(64) NULL,
  purpose VARCHAR(16) NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
